module @jit_hh_V attributes {mhlo.num_partitions = 1 : i32, mhlo.num_replicas = 1 : i32} {
  func.func public @main(%arg0: tensor<i32>, %arg1: tensor<i32>, %arg2: tensor<i32>, %arg3: tensor<i32>, %arg4: tensor<i32>, %arg5: tensor<i32>) -> (tensor<f32> {jax.result_info = "result"}) {
    %0 = stablehlo.multiply %arg2, %arg2 : tensor<i32>
    %1 = stablehlo.multiply %0, %arg2 : tensor<i32>
    %2 = stablehlo.convert %1 : (tensor<i32>) -> tensor<f32>
    %cst = stablehlo.constant dense<1.200000e+02> : tensor<f32>
    %3 = stablehlo.multiply %cst, %2 : tensor<f32>
    %4 = stablehlo.convert %arg3 : (tensor<i32>) -> tensor<f32>
    %5 = stablehlo.multiply %3, %4 : tensor<f32>
    %6 = stablehlo.convert %arg0 : (tensor<i32>) -> tensor<f32>
    %cst_0 = stablehlo.constant dense<5.000000e+01> : tensor<f32>
    %7 = stablehlo.subtract %6, %cst_0 : tensor<f32>
    %8 = stablehlo.multiply %5, %7 : tensor<f32>
    %9 = stablehlo.multiply %arg4, %arg4 : tensor<i32>
    %10 = stablehlo.multiply %9, %9 : tensor<i32>
    %11 = stablehlo.convert %10 : (tensor<i32>) -> tensor<f32>
    %cst_1 = stablehlo.constant dense<3.600000e+01> : tensor<f32>
    %12 = stablehlo.multiply %cst_1, %11 : tensor<f32>
    %13 = stablehlo.convert %arg0 : (tensor<i32>) -> tensor<f32>
    %cst_2 = stablehlo.constant dense<-7.700000e+01> : tensor<f32>
    %14 = stablehlo.subtract %13, %cst_2 : tensor<f32>
    %15 = stablehlo.multiply %12, %14 : tensor<f32>
    %16 = stablehlo.convert %arg0 : (tensor<i32>) -> tensor<f32>
    %cst_3 = stablehlo.constant dense<-5.438700e+01> : tensor<f32>
    %17 = stablehlo.subtract %16, %cst_3 : tensor<f32>
    %cst_4 = stablehlo.constant dense<3.000000e-02> : tensor<f32>
    %18 = stablehlo.multiply %cst_4, %17 : tensor<f32>
    %19 = stablehlo.negate %8 : tensor<f32>
    %20 = stablehlo.subtract %19, %15 : tensor<f32>
    %21 = stablehlo.subtract %20, %18 : tensor<f32>
    %22 = stablehlo.convert %arg5 : (tensor<i32>) -> tensor<f32>
    %23 = stablehlo.add %21, %22 : tensor<f32>
    %cst_5 = stablehlo.constant dense<1.000000e+00> : tensor<f32>
    %24 = stablehlo.divide %23, %cst_5 : tensor<f32>
    return %24 : tensor<f32>
  }
}
