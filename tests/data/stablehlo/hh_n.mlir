module @jit_hh_n attributes {mhlo.num_partitions = 1 : i32, mhlo.num_replicas = 1 : i32} {
  func.func public @main(%arg0: tensor<i32>, %arg1: tensor<i32>, %arg2: tensor<i32>) -> (tensor<f32> {jax.result_info = "result"}) {
    %c = stablehlo.constant dense<55> : tensor<i32>
    %0 = stablehlo.add %arg2, %c : tensor<i32>
    %1 = stablehlo.convert %0 : (tensor<i32>) -> tensor<f32>
    %cst = stablehlo.constant dense<0.00999999977> : tensor<f32>
    %2 = stablehlo.multiply %cst, %1 : tensor<f32>
    %c_0 = stablehlo.constant dense<55> : tensor<i32>
    %3 = stablehlo.add %arg2, %c_0 : tensor<i32>
    %4 = stablehlo.negate %3 : tensor<i32>
    %5 = stablehlo.convert %4 : (tensor<i32>) -> tensor<f32>
    %cst_1 = stablehlo.constant dense<1.000000e+01> : tensor<f32>
    %6 = stablehlo.divide %5, %cst_1 : tensor<f32>
    %7 = stablehlo.exponential %6 : tensor<f32>
    %cst_2 = stablehlo.constant dense<1.000000e+00> : tensor<f32>
    %8 = stablehlo.subtract %cst_2, %7 : tensor<f32>
    %9 = stablehlo.divide %2, %8 : tensor<f32>
    %c_3 = stablehlo.constant dense<65> : tensor<i32>
    %10 = stablehlo.add %arg2, %c_3 : tensor<i32>
    %11 = stablehlo.negate %10 : tensor<i32>
    %12 = stablehlo.convert %11 : (tensor<i32>) -> tensor<f32>
    %cst_4 = stablehlo.constant dense<8.000000e+01> : tensor<f32>
    %13 = stablehlo.divide %12, %cst_4 : tensor<f32>
    %14 = stablehlo.exponential %13 : tensor<f32>
    %cst_5 = stablehlo.constant dense<1.250000e-01> : tensor<f32>
    %15 = stablehlo.multiply %cst_5, %14 : tensor<f32>
    %c_6 = stablehlo.constant dense<1> : tensor<i32>
    %16 = stablehlo.subtract %c_6, %arg0 : tensor<i32>
    %17 = stablehlo.convert %16 : (tensor<i32>) -> tensor<f32>
    %18 = stablehlo.multiply %9, %17 : tensor<f32>
    %19 = stablehlo.convert %arg0 : (tensor<i32>) -> tensor<f32>
    %20 = stablehlo.multiply %15, %19 : tensor<f32>
    %21 = stablehlo.subtract %18, %20 : tensor<f32>
    return %21 : tensor<f32>
  }
}
