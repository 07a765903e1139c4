module @jit_adex_V attributes {mhlo.num_partitions = 1 : i32, mhlo.num_replicas = 1 : i32} {
  func.func public @main(%arg0: tensor<i32>, %arg1: tensor<i32>, %arg2: tensor<i32>, %arg3: tensor<i32>) -> (tensor<f32> {jax.result_info = "result"}) {
    %0 = stablehlo.convert %arg0 : (tensor<i32>) -> tensor<f32>
    %cst = stablehlo.constant dense<-6.500000e+01> : tensor<f32>
    %1 = stablehlo.subtract %0, %cst : tensor<f32>
    %2 = stablehlo.negate %1 : tensor<f32>
    %3 = stablehlo.convert %arg0 : (tensor<i32>) -> tensor<f32>
    %cst_0 = stablehlo.constant dense<-5.990000e+01> : tensor<f32>
    %4 = stablehlo.subtract %3, %cst_0 : tensor<f32>
    %cst_1 = stablehlo.constant dense<3.480000e+00> : tensor<f32>
    %5 = stablehlo.divide %4, %cst_1 : tensor<f32>
    %6 = stablehlo.exponential %5 : tensor<f32>
    %cst_2 = stablehlo.constant dense<3.480000e+00> : tensor<f32>
    %7 = stablehlo.multiply %cst_2, %6 : tensor<f32>
    %8 = stablehlo.add %2, %7 : tensor<f32>
    %9 = stablehlo.convert %arg2 : (tensor<i32>) -> tensor<f32>
    %cst_3 = stablehlo.constant dense<1.000000e+00> : tensor<f32>
    %10 = stablehlo.multiply %cst_3, %9 : tensor<f32>
    %11 = stablehlo.subtract %8, %10 : tensor<f32>
    %12 = stablehlo.convert %arg3 : (tensor<i32>) -> tensor<f32>
    %cst_4 = stablehlo.constant dense<1.000000e+00> : tensor<f32>
    %13 = stablehlo.multiply %cst_4, %12 : tensor<f32>
    %14 = stablehlo.add %11, %13 : tensor<f32>
    %cst_5 = stablehlo.constant dense<1.000000e+01> : tensor<f32>
    %15 = stablehlo.divide %14, %cst_5 : tensor<f32>
    return %15 : tensor<f32>
  }
}
